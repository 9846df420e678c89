# Writes quarn-frontend.json for the freshly linked program. Run with cmake -P after linking so
# that the digest is of the final file. Inputs: EXECUTABLE, MANIFEST, VERSION, HOST_TRIPLE,
# RELEASE_TAG, COMMIT, and MODULES as "name=file[,file]|name=..." (a module's digest
# covers its files in the order given).
foreach(var EXECUTABLE MANIFEST VERSION HOST_TRIPLE RELEASE_TAG COMMIT MODULES)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "write_manifest.cmake: ${var} is not set")
  endif()
endforeach()

file(SHA256 "${EXECUTABLE}" executable_sha256)
get_filename_component(executable_name "${EXECUTABLE}" NAME)

# Module digests, keyed by module name; emitted sorted by key, as the manifest map is ordered.
string(REPLACE "|" ";" module_entries "${MODULES}")
set(module_names)
foreach(entry ${module_entries})
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} name)
  math(EXPR first "${split} + 1")
  string(SUBSTRING "${entry}" ${first} -1 files)
  string(REPLACE "," ";" files "${files}")
  set(content "")
  foreach(f ${files})
    file(READ "${f}" part)
    string(APPEND content "${part}")
  endforeach()
  string(SHA256 digest "${content}")
  set(digest_${name} "${digest}")
  list(APPEND module_names "${name}")
endforeach()
list(SORT module_names)

set(json "{\n")
string(APPEND json "  \"schema\": \"quarn-frontend-manifest-v1\",\n")
string(APPEND json "  \"quarn_version\": \"${VERSION}\",\n")
string(APPEND json "  \"host_triple\": \"${HOST_TRIPLE}\",\n")
string(APPEND json "  \"executable\": \"${executable_name}\",\n")
string(APPEND json "  \"executable_sha256\": \"${executable_sha256}\",\n")
string(APPEND json "  \"source_protocol\": \"QRNSRC1\",\n")
string(APPEND json "  \"token_protocol\": \"QRNTOK1\",\n")
string(APPEND json "  \"bootstrap_tag\": \"${RELEASE_TAG}\",\n")
string(APPEND json "  \"bootstrap_commit\": \"${COMMIT}\",\n")
string(APPEND json "  \"source_sha256\": {\n")
set(separator "")
foreach(name ${module_names})
  string(APPEND json "${separator}    \"${name}\": \"${digest_${name}}\"")
  set(separator ",\n")
endforeach()
string(APPEND json "\n  }\n}\n")

# Write beside the program through a temporary name so a reader never sees half a manifest.
file(WRITE "${MANIFEST}.tmp" "${json}")
file(RENAME "${MANIFEST}.tmp" "${MANIFEST}")
