"""A small certificate authority for the TLS end-to-end tests, made with the
openssl command: a self-signed CA and the certificates it signs, valid for two
days, in a directory the test owns."""

import subprocess

RSA = ("-newkey", "rsa:2048")
EC = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")


def openssl(*args, cwd=None):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def make(directory, ca_subject, leaves, key=RSA):
    """ca.key and ca.crt with the subject ca_subject, then NAME.key and
    NAME.crt signed by the CA for every (NAME, subject) of leaves; subjects are
    written the way openssl's -subj takes them ("/O=Tarvik/CN=agent")."""
    openssl("req", "-x509", *key, "-nodes", "-sha256", "-days", "2", "-subj", ca_subject,
            "-keyout", "ca.key", "-out", "ca.crt", cwd=directory)
    for name, subject in leaves:
        openssl("req", *key, "-nodes", "-sha256", "-subj", subject, "-keyout", name + ".key", "-out", name + ".csr",
                cwd=directory)
        openssl("x509", "-req", "-sha256", "-days", "2", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".crt", cwd=directory)
