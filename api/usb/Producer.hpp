#pragma once
// The producer lives with the frame path; the controller reaches it through this header.
#include "frames/Producer.hpp"
