#pragma once
// The prefix connection lives in the net library; this name stays only until its last user
// includes "net/prefix_conn.hpp".
#include "net/prefix_conn.hpp"
