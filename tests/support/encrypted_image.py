#!/usr/bin/python3
"""An independent reading of the encrypted-image format, for tests only.

    encrypted_image.py encrypt KEYFILE PLAIN OUT   writes OUT from PLAIN (size rounded up to 512)
    encrypted_image.py decrypt KEYFILE IMAGE OUT   checks IMAGE's header and keys, writes the plain disk

KEYFILE holds the 72 hexadecimal digits of the two keys. Exit 0, or 1 with one line on stderr.
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CHUNK = 4096
HEADER = struct.Struct(">8sIIQQ20s")


def read_keys(path):
    text = open(path, "rb").read().strip()
    keys = bytes.fromhex(text.decode("ascii"))
    if len(keys) != 36:
        raise ValueError("keys must be 36 bytes")
    return keys[:16], keys[16:]


def key_check(aes_key, hmac_key):
    encryptor = Cipher(algorithms.AES(aes_key), modes.ECB()).encryptor()
    block = encryptor.update(bytes(16)) + encryptor.finalize()
    return hmac.new(hmac_key, block, hashlib.sha1).digest()


def iv(hmac_key, n):
    return hmac.new(hmac_key, struct.pack(">I", n), hashlib.sha1).digest()[:16]


def encrypt(aes_key, hmac_key, plain_path, out_path):
    plain = open(plain_path, "rb").read()
    size = (len(plain) + 511) // 512 * 512
    chunks = (size + CHUNK - 1) // CHUNK
    plain = plain.ljust(chunks * CHUNK, b"\0")
    header = HEADER.pack(b"VORNENC1", 1, CHUNK, size, CHUNK, key_check(aes_key, hmac_key))
    with open(out_path, "wb") as out:
        out.write(header.ljust(CHUNK, b"\0"))
        for n in range(chunks):
            encryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv(hmac_key, n))).encryptor()
            out.write(encryptor.update(plain[n * CHUNK:(n + 1) * CHUNK]) + encryptor.finalize())


def decrypt(aes_key, hmac_key, image_path, out_path):
    image = open(image_path, "rb").read()
    magic, version, chunk, size, offset, check = HEADER.unpack_from(image)
    if (magic, version, chunk, offset) != (b"VORNENC1", 1, CHUNK, CHUNK):
        raise ValueError("bad header")
    if size == 0 or size % 512 or size > 1 << 44 or any(image[52:CHUNK]):
        raise ValueError("bad header")
    chunks = (size + CHUNK - 1) // CHUNK
    if len(image) < CHUNK + chunks * CHUNK:
        raise ValueError("short image")
    if not hmac.compare_digest(check, key_check(aes_key, hmac_key)):
        raise ValueError("wrong keys")
    plain = bytearray()
    for n in range(chunks):
        decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv(hmac_key, n))).decryptor()
        start = CHUNK + n * CHUNK
        plain += decryptor.update(image[start:start + CHUNK]) + decryptor.finalize()
    if any(plain[size:]):
        raise ValueError("bytes past the disk's size are not zero")
    open(out_path, "wb").write(plain[:size])


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("encrypt", "decrypt"):
        print(__doc__, file=sys.stderr)
        return 64
    try:
        aes_key, hmac_key = read_keys(sys.argv[2])
        (encrypt if sys.argv[1] == "encrypt" else decrypt)(aes_key, hmac_key, sys.argv[3], sys.argv[4])
    except (OSError, ValueError, struct.error) as error:
        print("encrypted_image.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
