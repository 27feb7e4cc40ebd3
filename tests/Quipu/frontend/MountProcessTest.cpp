#include "FrontEndFixture.h"
