# File transfer and package helpers for the app-file tests: uploads and
# downloads through the generated stubs, and zip packages built with
# Python's zipfile (also the hostile ones the real zip tool refuses to make).
import hashlib
import os
import stat
import struct
import time
import zipfile

import grpc

import zorvanapp_pb2 as pb


def chunks_of(app, name, data, size, binary=True):
    if not data:
        yield pb.UploadFileRequest(app_name=app, filename=name, data=b'', binary_mode=binary)
    for start in range(0, len(data), size):
        yield pb.UploadFileRequest(app_name=app, filename=name, data=data[start:start + size], binary_mode=binary)


def upload_requests(stub, requests):
    """'success', 'error <text>' or the status code and details."""
    try:
        reply = stub.UploadFile(requests)
        return 'success' if reply.success else 'error ' + reply.error
    except grpc.RpcError as error:
        return '%s %s' % (error.code().name, error.details())


def upload(stub, app, name, data, size=65536, binary=True):
    return upload_requests(stub, chunks_of(app, name, data, size, binary))


def download(stub, app, name):
    """(messages as (success, error, length), the bytes) or the status."""
    try:
        messages = list(stub.DownloadFile(pb.DownloadFileRequest(app_name=app, filename=name)))
    except grpc.RpcError as error:
        return '%s %s' % (error.code().name, error.details()), b''
    data = b''.join(m.data for m in messages)
    return [(m.success, m.error, len(m.data)) for m in messages], data


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def regular(name, data=b''):
    return name, data


def write_package(path, entries):
    """entries: (name, data) regular entries, names ending in / are folders."""
    with zipfile.ZipFile(path, 'w') as archive:
        for name, data in entries:
            archive.writestr(name, data)


def write_symlink_package(path, folder, link, target):
    with zipfile.ZipFile(path, 'w') as archive:
        archive.writestr(folder + '/zvapp.xml', '<App name="%s"/>\n' % folder)
        info = zipfile.ZipInfo(folder + '/' + link)
        info.create_system = 3
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        archive.writestr(info, target)


def write_zeros_package(path, name, size):
    with zipfile.ZipFile(path, 'w', compression=zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        archive.writestr('MyApp/zvapp.xml', '<App name="MyApp"/>\n')
        block = bytes(1 << 20)
        with archive.open(zipfile.ZipInfo(name), 'w', force_zip64=True) as entry:
            for _ in range(size // len(block)):
                entry.write(block)


def write_many_package(path, count):
    with zipfile.ZipFile(path, 'w') as archive:
        archive.writestr('MyApp/zvapp.xml', '<App name="MyApp"/>\n')
        for i in range(count):
            archive.writestr('MyApp/e%05d' % i, b'')


def write_lying_package(path, entries, declared):
    """Deflated entries, each but the descriptions declaring `declared`
    bytes (central directory and local header) whatever its data holds."""
    with zipfile.ZipFile(path, 'w', compression=zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    raw = bytearray(open(path, 'rb').read())
    end = raw.rfind(b'PK\x05\x06')
    count, _, at = struct.unpack_from('<HII', raw, end + 10)
    for _ in range(count):
        name_length, extra_length, comment_length = struct.unpack_from('<HHH', raw, at + 28)
        local = struct.unpack_from('<I', raw, at + 42)[0]
        if not bytes(raw[at + 46:at + 46 + name_length]).endswith(b'zvapp.xml'):
            struct.pack_into('<I', raw, at + 24, declared)
            struct.pack_into('<I', raw, local + 22, declared)
        at += 46 + name_length + extra_length + comment_length
    with open(path, 'wb') as out:
        out.write(raw)
