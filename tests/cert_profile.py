#!/usr/bin/env python3
"""Reads a certificate pair back with Python's cryptography and prints the
fields the program promises, as one JSON object: an oracle that shares no
code with the program's OpenSSL calls."""
import datetime
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

cert_path, key_path = sys.argv[1], sys.argv[2]
cert_pem = open(cert_path, "rb").read()
key_pem = open(key_path, "rb").read()
cert = x509.load_pem_x509_certificate(cert_pem)
key = serialization.load_pem_private_key(key_pem, password=None)


def seconds(name):
    # The _utc properties are newer than Debian 12's cryptography.
    moment = getattr(cert, name + "_utc", None)
    if moment is None:
        moment = getattr(cert, name).replace(tzinfo=datetime.timezone.utc)
    return int(moment.timestamp())


def ext(cls):
    found = cert.extensions.get_extension_for_class(cls)
    return found.critical, found.value


ku_critical, ku = ext(x509.KeyUsage)
eku_critical, eku = ext(x509.ExtendedKeyUsage)
bc_critical, bc = ext(x509.BasicConstraints)
_, san = ext(x509.SubjectAlternativeName)
public = cert.public_key()
same_key = key.public_key().public_numbers() == public.public_numbers()
# The self-signature verifies with the certificate's own key.
public.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))

print(json.dumps({
    "version": cert.version.name,
    "serial": str(cert.serial_number),
    "subject": [[a.oid.dotted_string, a.value] for rdn in cert.subject.rdns for a in rdn],
    "subject_rdns": len(cert.subject.rdns),
    "issuer_is_subject": cert.issuer == cert.subject,
    "signature": cert.signature_algorithm_oid._name,
    "curve": public.curve.name,
    "not_before": seconds("not_valid_before"),
    "not_after": seconds("not_valid_after"),
    "key_usage": [ku_critical, ku.digital_signature, ku.content_commitment, ku.key_encipherment,
                  ku.data_encipherment, ku.key_agreement, ku.key_cert_sign, ku.crl_sign],
    "ext_key_usage": [o.dotted_string for o in eku],
    "server_auth": ExtendedKeyUsageOID.SERVER_AUTH.dotted_string,
    "basic_constraints": [bc_critical, bc.ca, bc.path_length],
    "dns": san.get_values_for_type(x509.DNSName),
    "ips": [str(ip) for ip in san.get_values_for_type(x509.IPAddress)],
    "extensions": len(cert.extensions),
    "key_label": key_pem.split(b"\n", 1)[0].decode(),
    "same_key": same_key,
    "sha1": cert.fingerprint(hashes.SHA1()).hex().upper(),
}))
