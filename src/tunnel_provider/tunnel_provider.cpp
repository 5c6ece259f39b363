// The seam is interfaces only; this unit gives their Qt signals a home (moc scans it).
#include "tunnel_provider/tunnel_provider.hpp"
