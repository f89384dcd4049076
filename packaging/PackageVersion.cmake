# Read by cpack: the package's version follows the version text of the program it packs.
include(${CMAKE_CURRENT_LIST_DIR}/VersionText.cmake)
rovuduv_version_parts("${CPACK_ROVUDUV_VERSION_FILE}" _rovuduv)
set(CPACK_DEBIAN_PACKAGE_VERSION "${_rovuduv_DEB}")
