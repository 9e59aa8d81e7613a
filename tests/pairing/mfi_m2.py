#!/usr/bin/python3
# Plays an MFi SAP accessory for the client tests, with python3-cryptography
# (X25519, AES-CTR, the RSA key; the PKCS#1 v1.5 signature is computed here).
# Arguments: client M1 (hex), accessory RSA key (PEM file), accessory
# certificate (DER file). Prints M2 in hex, then the keystream's next 32 bytes
# (what the client's two encryptions of 16 zero bytes must give) in hex.
import hashlib
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat, load_pem_private_key

m1, key_file, cert_file = bytes.fromhex(sys.argv[1]), sys.argv[2], sys.argv[3]
assert len(m1) == 33 and m1[0] == 1
client_public = m1[1:]
own = X25519PrivateKey.generate()
own_public = own.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
shared = own.exchange(X25519PublicKey.from_public_bytes(client_public))

digest_info = bytes.fromhex("3021300906052b0e03021a05000414")
block = digest_info + own_public + client_public
private = load_pem_private_key(open(key_file, "rb").read(), None).private_numbers()
n, d = private.public_numbers.n, private.d
size = (n.bit_length() + 7) // 8
padded = b"\x00\x01" + b"\xff" * (size - 3 - len(block)) + b"\x00" + block
signature = pow(int.from_bytes(padded, "big"), d, n).to_bytes(size, "big")

key = hashlib.sha1(b"AES-KEY\0" + shared).digest()[:16]
iv = hashlib.sha1(b"AES-IV\0" + shared).digest()[:16]
ctr = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
sealed = ctr.update(signature)
following = ctr.update(bytes(32))

cert = open(cert_file, "rb").read()
m2 = own_public + len(cert).to_bytes(4, "big") + cert + len(sealed).to_bytes(4, "big") + sealed
print(m2.hex())
print(following.hex())
