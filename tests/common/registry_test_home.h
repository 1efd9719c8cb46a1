// A private VELMORA_HOME, and with it a private registry store, for one test.
#pragma once

#include "tests/support/home_test.h"

class RegistryTestHome : public velmora_test::HomeTest {};
