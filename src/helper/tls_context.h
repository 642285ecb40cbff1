// The TLS context of an HTTPS listener: TLS 1.2 or later, no resumption,
// and the certificate the getter gives now picked at every handshake.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "helper/tls.h"

namespace quillery::helper {

// The context keeps `getter` alive as long as it stands.
std::shared_ptr<boost::asio::ssl::context> tlsContext(CertificateGetter getter);

}  // namespace quillery::helper
