/* Sets one value in the configuration cache and reads it back.
 *
 *   qem_set_and_read SUB-DOMAIN KEY VALUE
 *
 * The write is on disk when QemPCDServiceSetValueForKeyInSubDomain answers 0. */
#include <stdio.h>

#include "qem/qem_codes.h"
#include "qem/qem_flat.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SUB-DOMAIN KEY VALUE\n", argv[0]);
    return 2;
  }
  const char* subDomain = argv[1];
  const char* key = argv[2];
  const char* value = argv[3];

  /* The process's one service, with a reference for us. */
  _QemPCDService* service = QemPCDServiceCreate(NULL);
  if (service == NULL) {
    fprintf(stderr, "no configuration database service\n");
    return 1;
  }

  int status = 1;
  int32_t code = QemPCDServiceSetValueForKeyInSubDomain(service, value, key, subDomain,
                                                        PCDStoreCache);
  if (code != kPCDOk) {
    fprintf(stderr, "set %s in %s: %s (%d)\n", key, subDomain,
            QemCodeText(kQemCodeFamilyService, code), (int)code);
  } else {
    char buffer[256];
    code = QemPCDServiceGetValueForKeyInSubDomain(service, buffer, (int32_t)sizeof buffer, key,
                                                  subDomain, PCDStoreCache);
    if (code == kPCDOk) {
      printf("%s: %s = %s\n", subDomain, key, buffer);
      status = 0;
    } else {
      fprintf(stderr, "read %s in %s: %s (%d)\n", key, subDomain,
              QemCodeText(kQemCodeFamilyService, code), (int)code);
    }
  }

  QemObjectRelease((QemRefObject*)service);
  return status;
}
