#pragma once
// Parameter records that hold one required text field and refuse every other key. Each stays its own type:
// refusals name the record of the method that was called.

#include <string>

#include "support/json/record.hpp"

#define QZ_ONE_TEXT_RECORD(Name, field) \
  struct Name {                         \
    std::string field;                  \
  };                                    \
  QZ_JSON_RECORD(Name, (field), .closed())
