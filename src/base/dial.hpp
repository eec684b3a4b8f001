#pragma once
// The dialer lives in the net library; this name stays only until its last user includes
// "net/dial.hpp".
#include "net/dial.hpp"
