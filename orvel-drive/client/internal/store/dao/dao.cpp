#include "orvel-drive/client/internal/store/dao/dao.h"
