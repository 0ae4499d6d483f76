/* Lists the sub-domains of the configuration cache and reads one key of each.
 *
 *   qem_list_mappings [KEY [FILTER]]
 *
 * KEY defaults to "ProductMapping"; with FILTER only the sub-domains whose names contain it
 * are shown. A value longer than the first buffer is read again into one that fits. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qem/qem_codes.h"
#include "qem/qem_flat.h"

/* Reads `key` of `subDomain` into a buffer of the caller's that it allocates; the caller frees
 * it. Answers the service's code. */
static int32_t ReadValue(_QemPCDService* service, const char* subDomain, const char* key,
                         char** value) {
  int32_t size = 64;
  for (;;) {
    char* buffer = malloc((size_t)size);
    if (buffer == NULL) return kPCDNoMemory;
    int32_t code = QemPCDServiceGetValueForKeyInSubDomain(service, buffer, size, key,
                                                          subDomain, PCDStoreCache);
    if (code == kQemFlatBufferTooSmall && size < (1 << 24)) {
      free(buffer);
      size *= 4;
      continue;
    }
    if (code == kPCDOk) {
      *value = buffer;
    } else {
      free(buffer);
    }
    return code;
  }
}

int main(int argc, char** argv) {
  const char* key = argc > 1 ? argv[1] : "ProductMapping";
  const char* filter = argc > 2 ? argv[2] : "";

  _QemPCDService* service = QemPCDServiceCreate(NULL);
  _QemStringList* names = QemStringListCreate();
  if (service == NULL || names == NULL) {
    fprintf(stderr, "no configuration database service\n");
    QemObjectRelease((QemRefObject*)names);
    QemObjectRelease((QemRefObject*)service);
    return 1;
  }

  int status = 0;
  int32_t code = QemPCDServiceGetSubDomains(service, names, PCDStoreCache);
  if (code != kPCDOk) {
    fprintf(stderr, "listing: %s (%d)\n", QemCodeText(kQemCodeFamilyService, code), (int)code);
    status = 1;
  } else {
    const char* name;
    while ((name = QemStringListGetNext(names)) != NULL) {
      if (strstr(name, filter) == NULL) continue;
      char* value = NULL;
      code = ReadValue(service, name, key, &value);
      if (code == kPCDOk) {
        printf("%s: %s\n", name, value);
        free(value);
      } else {
        printf("%s: no %s (%s)\n", name, key, QemCodeText(kQemCodeFamilyService, code));
      }
    }
  }

  QemObjectRelease((QemRefObject*)names);
  QemObjectRelease((QemRefObject*)service);
  return status;
}
