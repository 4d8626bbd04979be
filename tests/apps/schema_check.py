# Compares a descriptor set of zorvanapp.proto with schema_table.txt: prints
# one line per difference and "schema matches" when there is none.
import sys

from google.protobuf import descriptor_pb2

TYPES = {
    descriptor_pb2.FieldDescriptorProto.TYPE_DOUBLE: 'double',
    descriptor_pb2.FieldDescriptorProto.TYPE_FLOAT: 'float',
    descriptor_pb2.FieldDescriptorProto.TYPE_INT64: 'int64',
    descriptor_pb2.FieldDescriptorProto.TYPE_UINT64: 'uint64',
    descriptor_pb2.FieldDescriptorProto.TYPE_INT32: 'int32',
    descriptor_pb2.FieldDescriptorProto.TYPE_UINT32: 'uint32',
    descriptor_pb2.FieldDescriptorProto.TYPE_BOOL: 'bool',
    descriptor_pb2.FieldDescriptorProto.TYPE_STRING: 'string',
    descriptor_pb2.FieldDescriptorProto.TYPE_BYTES: 'bytes',
}


def from_descriptor(path):
    files = descriptor_pb2.FileDescriptorSet()
    with open(path, 'rb') as f:
        files.ParseFromString(f.read())
    assert len(files.file) == 1, 'one schema file expected'
    proto = files.file[0]
    lines = []
    header = [proto.syntax, proto.package, len(proto.dependency), proto.HasField('options')]
    if header != ['proto3', 'zorvanapp', 0, False]:
        lines.append('header %s' % header)

    def enum_line(prefix, enum):
        values = ' '.join('%s=%d' % (v.name, v.number) for v in enum.value)
        return 'enum %s%s %s' % (prefix, enum.name, values)

    def walk(prefix, message):
        fields = []
        for field in message.field:
            if field.type in TYPES:
                kind = TYPES[field.type]
            else:
                kind = field.type_name[len('.zorvanapp.'):]
            if field.label == descriptor_pb2.FieldDescriptorProto.LABEL_REPEATED:
                label = 'repeated'
            elif field.proto3_optional:
                label = 'optional'
            elif field.HasField('oneof_index'):
                label = 'oneof:' + message.oneof_decl[field.oneof_index].name
            else:
                label = '-'
            fields.append('%s %d %s %s' % (field.name, field.number, kind, label))
        lines.append(('message %s%s: ' % (prefix, message.name) + ' | '.join(fields)).rstrip())
        if message.HasField('options'):
            lines.append('options on %s%s' % (prefix, message.name))
        for enum in message.enum_type:
            lines.append(enum_line(prefix + message.name + '.', enum))
        for nested in message.nested_type:
            walk(prefix + message.name + '.', nested)

    for enum in proto.enum_type:
        lines.append(enum_line('', enum))
    for message in proto.message_type:
        walk('', message)
    assert len(proto.service) == 1 and proto.service[0].name == 'ZorvanApp'
    for method in proto.service[0].method:
        kind = {(False, False): 'unary', (True, True): 'bidi', (False, True): 'server',
                (True, False): 'client'}[(method.client_streaming, method.server_streaming)]
        lines.append('rpc %s %s %s %s' % (method.name, method.input_type[len('.zorvanapp.'):],
                                          method.output_type[len('.zorvanapp.'):], kind))
    return lines


def from_table(path):
    with open(path) as f:
        return [line.rstrip() for line in f if line.strip() and not line.startswith('#')]


actual = from_descriptor(sys.argv[1])
expected = from_table(sys.argv[2])
differences = 0
for line in sorted(set(expected) - set(actual)):
    print('missing or different: ' + line)
    differences += 1
for line in sorted(set(actual) - set(expected)):
    print('not in the table: ' + line)
    differences += 1
rpcs = lambda lines: [l for l in lines if l.startswith('rpc ')]
if rpcs(actual) != rpcs(expected):
    print('RPC order differs')
    differences += 1
print('schema matches' if differences == 0 else '%d differences' % differences)
