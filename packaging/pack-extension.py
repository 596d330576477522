#!/usr/bin/env python3
"""Signs the page translator's Chromium package for the Debian package: a
CRX3 file, and Chromium's external-extension file that points at it.

    packaging/pack-extension.py --zip DIR/lumaglot-chromium.zip --key KEY.pem --out DIR

The zip is scripts/package-extension.sh's, which chooses the files and trims
the manifest for Chromium. DIR receives lumaglot.crx, external/<id>.json and
id.txt (the CRX's extension ID).

Chromium takes a packed extension's ID from the key that signed it, not from
the manifest's "key". Only the private key that belongs to the manifest's
public key gives the extension its fixed ID; another key gives another ID,
which the external file's name and id.txt then carry. The CRX's copy of the
manifest then names its signing key, so that it agrees with the ID; every
other entry of the zip is kept as it is.

Standard library and the openssl command only.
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


def openssl(*arguments, data=None):
    return subprocess.run(['openssl', *arguments], input=data, capture_output=True, check=True).stdout


def public_key_der(key_path):
    return openssl('pkey', '-in', key_path, '-pubout', '-outform', 'DER')


def extension_id(public_key):
    """Chromium's ID: the first 16 bytes of the key's SHA-256, each hex digit 0-f as a-p."""
    digest = hashlib.sha256(public_key).hexdigest()[:32]
    return ''.join(chr(ord('a') + int(c, 16)) for c in digest)


def with_key(archive, manifest, public_key):
    """The zip with the manifest's "key" set to public_key: the same bytes
    when it is that key already, else the same entries in the same order and
    with the same times and modes, only manifest.json written anew."""
    key = base64.b64encode(public_key).decode('ascii')
    if manifest.get('key') == key:
        return archive
    manifest = dict(manifest, key=key)
    buffer = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(archive)) as source, \
            zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as signed:
        for info in source.infolist():
            data = source.read(info)
            if info.filename == 'manifest.json':
                data = (json.dumps(manifest, indent=2, ensure_ascii=False) + '\n').encode('utf-8')
            signed.writestr(info, data)
    return buffer.getvalue()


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
    parser.add_argument('--zip', required=True, help="scripts/package-extension.sh's lumaglot-chromium.zip")
    parser.add_argument('--key', required=True, help='the RSA private key (PEM) that signs the CRX')
    parser.add_argument('--out', required=True, help='the folder for the results')
    parser.add_argument('--crx-path', default='/usr/share/lumaglot/lumaglot.crx',
                        help='where the CRX is installed, as the external file names it')
    args = parser.parse_args()

    with open(args.zip, 'rb') as f:
        archive = f.read()
    with zipfile.ZipFile(io.BytesIO(archive)) as packed:
        if 'manifest.json' not in packed.namelist():
            sys.exit('pack-extension: no manifest.json in %s' % args.zip)
        manifest = json.loads(packed.read('manifest.json'))

    public_key = public_key_der(args.key)
    packed_id = extension_id(public_key)
    write(os.path.join(args.out, 'lumaglot.crx'),
          crx3(with_key(archive, manifest, public_key), args.key, public_key))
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
