// Families of routes of the fake gateway. Each family lives in a file of
// its own, keeps the state behind its paths, and registers its routes into
// the host in the host's constructor.
#pragma once

#include "testing/fake_backend/changefeed_routes.h"
#include "testing/fake_backend/proxy_routes.h"
#include "testing/fake_backend/subscription_routes.h"
