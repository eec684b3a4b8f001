#pragma once
// The edge link's trusted roots: the pool read from KW_CA_FILE.
#include "base/error.hpp"
#include "edge/client.hpp"

#include <string>

namespace kw::edge {

// Reads a PEM file and adds every certificate it finds: blocks labelled CERTIFICATE that carry no
// header lines and parse as X.509. Other blocks, blocks with headers, certificates that do not
// parse and any text around the blocks are passed over. Errors: the read error's text, or
// "<path> holds no certificates".
Result<RootPool> loadRootPool(const std::string& path);
// The same from PEM text (std::nullopt-like empty pool -> error with `path` in the text).
Result<RootPool> rootPoolFromPem(std::string_view pem, const std::string& path);

} // namespace kw::edge
