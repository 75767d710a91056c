#include "orvel-daemon/internal/websocket/url.h"

#include <gtest/gtest.h>
