"""The certificates of the BACnet/SC tests and benchmarks: a CA, a hub
certificate for 127.0.0.1, a node certificate with its renewal (the same
subject, another key, serial number and validity) and the certificate of
another node, made with the openssl command. Key usages are set everywhere,
so that peers checking chains strictly (bac-py) accept them too."""

import subprocess


def make_pki(directory, ca_name="sc-test-ca"):
    """Writes the keys and certificates into `directory` (a Path); returns
    their paths by file name."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def sh(*args):
        subprocess.run(args, cwd=directory, check=True, capture_output=True)

    sh("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", f"/CN={ca_name}",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    leaves = (("hub", "hub", "subjectAltName=IP:127.0.0.1", "serverAuth", 2),
              ("node", "node", "", "clientAuth", 2),
              ("node-renewed", "node", "", "clientAuth", 3),
              ("other-node", "other-node", "", "clientAuth", 2))
    for name, common_name, san, usage, days in leaves:
        (directory / f"{name}.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                               f"extendedKeyUsage={usage}\n{san}\n")
        sh("openssl", "req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={common_name}")
        sh("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-days", str(days), "-out", f"{name}.pem", "-extfile", f"{name}.ext")
    return {file: str(directory / file)
            for name in ("hub", "node", "node-renewed", "other-node") for file in (f"{name}.pem", f"{name}.key")} | {
        "ca.pem": str(directory / "ca.pem")}
