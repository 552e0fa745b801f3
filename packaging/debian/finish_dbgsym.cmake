# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS): the
# -dbgsym package that CMake 3.25 makes lists its files in md5sums by their
# paths in cpack's staging folder, gives the .debug file an executable's mode
# and has no documents folder. Each .ddeb is made again with relative sums,
# mode 0644 and /usr/share/doc/NAME-dbgsym a link to the package's own folder,
# as dh_strip makes them.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.ddeb$")
        continue()
    endif()
    set(tree "${CPACK_TOPLEVEL_DIRECTORY}/finish-dbgsym")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND ${dpkg_deb} -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${dpkg_deb} -f "${package}" Package Depends
                    OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "Package: ([^\n]+)" _ "${fields}")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX MATCH "Depends: ([^ \n]+)" _ "${fields}")
    set(main "${CMAKE_MATCH_1}")

    file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${main}" "${tree}/usr/share/doc/${name}" SYMBOLIC)
    set(sums "")
    foreach(file IN LISTS debug_files)
        file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        file(MD5 "${tree}/${file}" sum)
        string(APPEND sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    file(CHMOD "${tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(REMOVE "${package}")
    execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zgzip -b "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
