#include "session_events/session_events.hpp"
