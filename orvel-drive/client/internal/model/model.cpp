#include "orvel-drive/client/internal/model/model.h"
