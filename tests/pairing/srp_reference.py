#!/usr/bin/python3
# One SRP-6a exchange by Debian's python3-srp (user and verifier), for the
# SRP layer's interoperability test. Arguments (hex unless said):
#   mode ("rfc5054": padded k, u and H(g); "k": k given, nothing padded),
#   hash name (SHA512 or SHA1), N, g, user (text), password (text), salt, a, b, [k]
# Prints A, B, K, M1 and M2 in hex, one per line.
import hashlib
import sys

import srp._pysrp as p

mode, hash_name, n_hex, g_hex, user, password, salt, a, b = sys.argv[1:10]
k_hex = sys.argv[10] if len(sys.argv) > 10 else None
p.rfc5054_enable(mode == "rfc5054")
alg = {"SHA512": p.SHA512, "SHA1": p.SHA1}[hash_name]
hash_class = {"SHA512": hashlib.sha512, "SHA1": hashlib.sha1}[hash_name]
N, g = int(n_hex, 16), int(g_hex, 16)
I, P, s = user.encode(), password.encode(), bytes.fromhex(salt)
v = pow(g, p.gen_x(hash_class, p.bytes_to_long(s), I, P), N)
kw = dict(hash_alg=alg, ng_type=p.NG_CUSTOM, n_hex=n_hex, g_hex=g_hex, k_hex=k_hex)
usr = p.User(I, P, bytes_a=bytes.fromhex(a), **kw)
_, A = usr.start_authentication()
svr = p.Verifier(I, s, p.long_to_bytes(v), A, bytes_b=bytes.fromhex(b), **kw)
_, B = svr.get_challenge()
M = usr.process_challenge(s, B)
HAMK = svr.verify_session(M)
usr.verify_session(HAMK)
assert usr.authenticated() and svr.authenticated()
print(A.hex())
print(B.hex())
print(usr.get_session_key().hex())
print(M.hex())
print(HAMK.hex())
