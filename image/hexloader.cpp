#include "hexloader.h"
