/* Run by velmiros-base/CMakeLists.txt when it configures: opens libcurl by its soname as the
   daemon does and prints the file the loader chose, that file's size and modification time,
   and the version and features the library reports, one a line. */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <sys/stat.h>

int main(void) {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  struct link_map* map = NULL;
  if (library == NULL || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == NULL) return 1;
  typedef curl_version_info_data* (*VersionInfo)(CURLversion);
  VersionInfo version_info = (VersionInfo)dlsym(library, "curl_version_info");
  struct stat file;
  if (version_info == NULL || stat(map->l_name, &file) != 0) return 1;
  const curl_version_info_data* version = version_info(CURLVERSION_NOW);
  if (version == NULL) return 1;
  printf("%s\n%lld\n%lld\n%ld\n%u\n%d\n", map->l_name, (long long)file.st_size,
         (long long)file.st_mtim.tv_sec, (long)file.st_mtim.tv_nsec, version->version_num,
         version->features);
  return 0;
}
