// For the retrieval time-out of CERT_CHAIN_PARA; before any header reaches wincrypt.h.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include "platform/server_trust.h"

#include <windows.h>
// The security headers need the types of windows.h first.
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <cstdio>
#include <string>

#include "platform/windows/server_chain.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace agent::platform {
namespace windows {
namespace {

// The policy's verdicts a log reader needs in words; Wine has no texts for them.
std::string verdict(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return std::string("its root is not trusted (") + hex + ")";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return std::string("its chain does not reach a trusted root (") + hex + ")";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return std::string("it does not name the host (") + hex + ")";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return std::string("it has expired or is not valid yet (") + hex + ")";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return std::string("it has been revoked (") + hex + ")";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return std::string("it is not for server authentication (") + hex + ")";
    default:
      return errorMessage(code) + " (" + hex + ")";
  }
}

}  // namespace

std::optional<std::string> untrustedChain(PCCERT_CONTEXT leaf, HCERTSTORE sent,
                                          std::wstring_view host, HCERTCHAINENGINE engine) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // A server certificate: the chain must allow server authentication.
  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  // Revocation lists behind a firewall must not stall every handshake: 10 s for all fetches.
  para.dwUrlRetrievalTimeout = 10000;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(engine, leaf, nullptr, sent, &para,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                     CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                 nullptr, &chain)) {
    return "the certificate chain cannot be built: " + lastErrorMessage();
  }
  std::wstring name(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  // Best effort: a revocation server that cannot be reached does not refuse the server; a
  // certificate found revoked still does.
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  std::optional<std::string> why;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    why = "the certificate chain cannot be checked: " + lastErrorMessage();
  } else if (status.dwError != 0) {
    why = verdict(status.dwError);
  }
  ::CertFreeCertificateChain(chain);
  return why;
}

}  // namespace windows

bool checksServerAfterHandshake() {
  return true;
}

std::optional<std::string> serverUntrusted(void* securityContext, std::string_view host) {
  if (!securityContext) return "no TLS session to examine";
  PCCERT_CONTEXT leaf = nullptr;
  const SECURITY_STATUS rc = ::QueryContextAttributesW(static_cast<CtxtHandle*>(securityContext),
                                                       SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
  if (rc != SEC_E_OK || !leaf)
    return "the server's certificate cannot be read: " +
           windows::errorMessage(static_cast<DWORD>(rc));
  // The certificate's own store holds what else the server sent: its intermediates.
  auto why = windows::untrustedChain(leaf, leaf->hCertStore, windows::toWide(host));
  ::CertFreeCertificateContext(leaf);
  return why;
}

}  // namespace agent::platform
