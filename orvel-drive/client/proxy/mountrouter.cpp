#include "orvel-drive/client/proxy/mountrouter.h"
