#!/usr/bin/env python3
"""Packs the page translator extension for the Debian package: a signed CRX3
file for Chromium, an .xpi for Firefox, and Chromium's external-extension
file that points at the CRX.

    packaging/pack-extension.py --source extension --key KEY.pem --out DIR

Every file of the source folder is packed (dot files excepted), so a file
added to the extension needs no change here. DIR receives lumaglot.crx,
lumaglot.xpi, external/<id>.json, id.txt (the CRX's extension ID) and
unpacked/, the same files as they are, to load by hand.

Chromium takes a packed extension's ID from the key that signed it, not from
the manifest's "key". Only the private key that belongs to the manifest's
public key gives the extension its fixed ID; another key gives another ID,
which the external file's name and id.txt then carry. The CRX's own copy of
the manifest names its signing key, so that it agrees with the ID.

Standard library and the openssl command only. Archives are byte-for-byte
reproducible: sorted names, fixed times and modes.
"""

import argparse
import base64
import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def source_files(source):
    """Relative paths of the files to pack, sorted; dot files and folders skipped."""
    found = []
    for folder, dirs, files in os.walk(source):
        dirs[:] = sorted(d for d in dirs if not d.startswith('.'))
        for name in files:
            if not name.startswith('.'):
                found.append(os.path.relpath(os.path.join(folder, name), source))
    return sorted(found)


def zip_bytes(entries):
    """A zip archive of (name, bytes) pairs with fixed times and modes."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name.replace(os.sep, '/'), FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def openssl(*arguments, data=None):
    return subprocess.run(['openssl', *arguments], input=data, capture_output=True, check=True).stdout


def public_key_der(key_path):
    return openssl('pkey', '-in', key_path, '-pubout', '-outform', 'DER')


def extension_id(public_key):
    """Chromium's ID: the first 16 bytes of the key's SHA-256, each hex digit 0-f as a-p."""
    digest = hashlib.sha256(public_key).hexdigest()[:32]
    return ''.join(chr(ord('a') + int(c, 16)) for c in digest)


def protobuf_bytes(field, payload):
    """One length-delimited protobuf field: the only kind a CRX3 header holds."""
    def varint(value):
        out = bytearray()
        while True:
            byte = value & 0x7F
            value >>= 7
            if value:
                out.append(byte | 0x80)
            else:
                out.append(byte)
                return bytes(out)
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def crx3(archive, key_path, public_key):
    """A CRX3 file: "Cr24", version 3, the header's length, the header (a
    CrxFileHeader message), then the zip. The RSA signature covers a fixed
    prefix, the signed header data's length and bytes, and the zip."""
    crx_id = hashlib.sha256(public_key).digest()[:16]
    signed_data = protobuf_bytes(1, crx_id)  # SignedData.crx_id
    signed_message = b'CRX3 SignedData\x00' + struct.pack('<I', len(signed_data)) + signed_data + archive
    signature = openssl('dgst', '-sha256', '-sign', key_path, data=signed_message)
    proof = protobuf_bytes(1, public_key) + protobuf_bytes(2, signature)  # AsymmetricKeyProof
    header = protobuf_bytes(2, proof) + protobuf_bytes(10000, signed_data)  # sha256_with_rsa, signed_header_data
    return b'Cr24' + struct.pack('<II', 3, len(header)) + header + archive


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as out:
        out.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--source', required=True, help='the unpacked extension')
    parser.add_argument('--key', required=True, help='the RSA private key (PEM) that signs the CRX')
    parser.add_argument('--out', required=True, help='the folder for the results')
    parser.add_argument('--crx-path', default='/usr/share/lumaglot/lumaglot.crx',
                        help='where the CRX is installed, as the external file names it')
    args = parser.parse_args()

    names = source_files(args.source)
    if 'manifest.json' not in names:
        sys.exit('pack-extension: no manifest.json in %s' % args.source)
    contents = {}
    for name in names:
        with open(os.path.join(args.source, name), 'rb') as f:
            contents[name] = f.read()
    manifest = json.loads(contents['manifest.json'])

    public_key = public_key_der(args.key)
    packed_id = extension_id(public_key)
    crx_manifest = dict(manifest, key=base64.b64encode(public_key).decode('ascii'))
    crx_contents = dict(contents)
    crx_contents['manifest.json'] = (json.dumps(crx_manifest, indent=2, ensure_ascii=False) + '\n').encode()

    for name, data in contents.items():
        write(os.path.join(args.out, 'unpacked', name), data)
    write(os.path.join(args.out, 'lumaglot.xpi'), zip_bytes(sorted(contents.items())))
    write(os.path.join(args.out, 'lumaglot.crx'),
          crx3(zip_bytes(sorted(crx_contents.items())), args.key, public_key))
    external = {'external_crx': args.crx_path, 'external_version': manifest['version']}
    write(os.path.join(args.out, 'external', packed_id + '.json'),
          (json.dumps(external, indent=2) + '\n').encode())
    write(os.path.join(args.out, 'id.txt'), (packed_id + '\n').encode())

    fixed_key = manifest.get('key')
    fixed_id = extension_id(base64.b64decode(fixed_key)) if fixed_key else None
    if fixed_id and fixed_id != packed_id:
        print('pack-extension: the key is not the manifest\'s: the packed extension\'s ID is %s, '
              'not %s' % (packed_id, fixed_id), file=sys.stderr)
    print(packed_id)


if __name__ == '__main__':
    main()
