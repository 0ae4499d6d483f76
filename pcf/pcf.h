// Payload configuration files: the flat entry points, declared (with their rules) in the
// public header.
#ifndef QEM_PCF_PCF_H_
#define QEM_PCF_PCF_H_

#include "qem/qem_pcf.h"

#endif  // QEM_PCF_PCF_H_
