// The tool's flat interface to the services: the public declarations (objects, string lists,
// logging, the configuration database service) with the classes behind them.
#ifndef QEM_SERVICES_FLAT_QEM_FLAT_H_
#define QEM_SERVICES_FLAT_QEM_FLAT_H_

#include <cstdarg>
#include <cstdint>

#include "pcd/service/pcd_service.h"
#include "qem/qem_codes.h"
#include "qem/qem_flat.h"
#include "qem/qem_log.h"
#include "services/flat/string_list.h"
#include "services/logging/logging_service.h"

#endif  // QEM_SERVICES_FLAT_QEM_FLAT_H_
