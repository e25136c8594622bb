// Moved to tests/support so every test folder can use it.
#pragma once
#include "../support/content_fixture.h"
