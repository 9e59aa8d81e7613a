#!/usr/bin/python3
# Opens one sealed message with python3-cryptography, for the pairing tests.
# Arguments (hex): cipher ("chacha" or "gcm"), key, nonce, ciphertext followed
# by its 16-byte tag. Prints the plaintext in hex, or "FAIL" when the tag
# does not match.
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

kind, key, nonce, sealed = sys.argv[1], *(bytes.fromhex(a) for a in sys.argv[2:5])
aead = ChaCha20Poly1305(key) if kind == "chacha" else AESGCM(key)
try:
    print(aead.decrypt(nonce, sealed, None).hex())
except InvalidTag:
    print("FAIL")
