// nlohmann/json, precompiled for the app worlds (cmake/tirko.cmake).
#include <nlohmann/json.hpp>
