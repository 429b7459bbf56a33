# The updater's version, kept in one place: the file VERSION at the top of the tree. It is in the
# plugin's description, its User-Agent (ZUB_VERSION) and the names of scripts/package's archives.
# Sets ZUB_VERSION; a change of the file configures the tree again.
set(ZUB_VERSION_FILE "${CMAKE_CURRENT_LIST_DIR}/../VERSION")
file(STRINGS "${ZUB_VERSION_FILE}" ZUB_VERSION LIMIT_COUNT 1)
# Digits and dots, an optional -suffix (1.2, 1.3.0-rc1): it goes into a User-Agent line and file
# names as it is, and the User-Agent field has room for a short one only.
string(LENGTH "${ZUB_VERSION}" ZUB_VERSION_LENGTH)
if(NOT ZUB_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*(-[0-9A-Za-z.]+)?$" OR ZUB_VERSION_LENGTH GREATER 24)
  message(FATAL_ERROR "VERSION holds \"${ZUB_VERSION}\", not a version such as 1.2 or 1.3.0-rc1 (24 characters at most)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZUB_VERSION_FILE}")
