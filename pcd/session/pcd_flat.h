// The database library's flat interface, declared (with its rules) in the public header.
#ifndef QEM_PCD_SESSION_PCD_FLAT_H_
#define QEM_PCD_SESSION_PCD_FLAT_H_

#include "qem/qem_pcd.h"

#endif  // QEM_PCD_SESSION_PCD_FLAT_H_
