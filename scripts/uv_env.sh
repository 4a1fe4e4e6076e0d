# Sourced by the scripts that run uv. Where the system has a certificate bundle, uv
# trusts it, as pip does, and not only the roots built into uv: a package index behind
# a local certificate authority then works whether or not SSL_CERT_FILE is set. A store
# the caller chose stays.
if [[ -z "${UV_TLS_CA_STORE:-}" && -s /etc/ssl/certs/ca-certificates.crt ]]; then
  export UV_TLS_CA_STORE=system
fi
