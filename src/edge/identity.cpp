#include "edge/client.hpp"
