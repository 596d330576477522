#include "service/health_report.h"
// scaffold: the real unit replaces this file
