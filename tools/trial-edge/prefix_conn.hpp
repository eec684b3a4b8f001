#pragma once
// A connection whose reads first hand out bytes that were already read from it (the bytes a
// server read together with a request head, before it took the connection over).
#include "base/conn.hpp"

#include <string>

namespace kw::trialedge {

ConnPtr makePrefixConn(ConnPtr inner, std::string prefix);

} // namespace kw::trialedge
