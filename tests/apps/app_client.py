# The app side of the tests: stubs generated from the schema at test time
# (their folder is on sys.path), a channel to the controller's app server
# and small helpers for the scenarios the C++ tests run.
import sys
import threading
import time

import grpc

import zorvanapp_pb2 as pb
import zorvanapp_pb2_grpc as rpc


def connect(port):
    channel = grpc.insecure_channel('127.0.0.1:%d' % port)
    grpc.channel_ready_future(channel).result(timeout=10)
    return channel, rpc.ZorvanAppStub(channel)


def status_of(call):
    """'OK' or the code's name and details of a failed call."""
    try:
        result = call()
        if hasattr(result, '__iter__') and not isinstance(result, (str, bytes)):
            for _ in result:
                pass
        return 'OK'
    except grpc.RpcError as error:
        return '%s %s' % (error.code().name, error.details())


def say(*parts):
    print(*parts, flush=True)


def position_both(joints, tcp, external=()):
    value = pb.ProgramVariable.ProgramVariablePosition()
    value.both.robot_joints.joints.extend(joints)
    value.both.cartesian.data.extend(tcp)
    value.external_joints.extend(external)
    return value


def variables(stub, app, names):
    """The messages of a variable read, by name."""
    request = pb.ProgramVariablesRequest(app_name=app, variable_names=names)
    return {v.name: v for v in stub.GetProgramVariables(request)}


def write(stub, app, *variables):
    stub.SetProgramVariables(pb.SetProgramVariablesRequest(app_name=app, variables=variables))


def numbers(values):
    return ' '.join('%.3f' % v for v in values)
