#include "otp/frame_source.hpp"
