// The shared extension layer: everything a module's binding file needs.
#pragma once
#include "olmar/binding.hpp"
#include "olmar/capi.hpp"
#include "olmar/convert.hpp"
#include "olmar/errors.hpp"
#include "olmar/module.hpp"
#include "olmar/parallel.hpp"
#include "olmar/partition.hpp"
#include "olmar/checks.hpp"
#include "olmar/text.hpp"
#include "olmar/views.hpp"
#include "olmar/wakeup.hpp"
