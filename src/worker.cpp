#include <quorvex/worker.hpp>
