#pragma once
// Transparent gzip: a ResponseBody that inflates another one as it is read. Concatenated gzip
// members are read one after another. Memory: one input buffer and zlib's window.
#include "upstream/transport.hpp"

#include <memory>

namespace kw::upstream {

// Reads `inner` (owned elsewhere, outliving the result) and yields the decoded bytes. A body
// that is not valid gzip fails with an error whose message starts "gzip: ".
std::unique_ptr<ResponseBody> gunzipBody(ResponseBody& inner);

// The error category of gzip decoding ("kw.gzip").
const boost::system::error_category& gzipCategory() noexcept;

} // namespace kw::upstream
