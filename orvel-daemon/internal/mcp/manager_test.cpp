#include "orvel-daemon/internal/mcp/manager.h"
