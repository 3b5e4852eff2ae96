# The udev rule for the instrument, made from packaging/60-qvx.rules.in.
#
#   qvx_udev_rule(<output> <vendor id> <product id> <group>)
#
# Ids are four hex digits as lsusb prints them ("04b4"), optionally with 0x;
# anything else stops with an error. Also usable as a script:
#   cmake -DOUTPUT=... -DVENDOR=... -DPRODUCT=... -DGROUP=... -P QvxUdevRule.cmake
set(_QVX_UDEV_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/../packaging/60-qvx.rules.in")

# Picks N for /dev/qvx-N: the number whose link already leads to this device
# (so later events for the device keep it), else the lowest free one; fails
# when all four are taken. $1 is the device node. Plain sh, no double quotes
# (the rule's value is double-quoted); udev turns $$ into $.
string(CONCAT _QVX_UDEV_SLOT_SCRIPT
  [[PATH=/usr/bin:/bin; ]]
  [[for n in 0 1 2 3; do t=$(readlink -f /dev/qvx-$n); [ x$t = x$1 ] && { echo $n; exit 0; }; done; ]]
  [[for n in 0 1 2 3; do [ -e /dev/qvx-$n ] || { echo $n; exit 0; }; done; exit 1]])

function(_qvx_usb_id out value what)
  string(STRIP "${value}" id)
  string(TOLOWER "${id}" id)
  string(REGEX REPLACE "^0x" "" id "${id}")
  if(NOT id MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    message(FATAL_ERROR "${what} \"${value}\" is not a USB id: give four hex digits as lsusb shows them (e.g. 04b4)")
  endif()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

function(qvx_udev_rule output vendor product group)
  _qvx_usb_id(QVX_UDEV_VENDOR "${vendor}" "QVX_USB_VENDOR_ID")
  _qvx_usb_id(QVX_UDEV_PRODUCT "${product}" "QVX_USB_PRODUCT_ID")
  if(NOT group MATCHES "^[A-Za-z_][A-Za-z0-9_-]*$")
    message(FATAL_ERROR "QVX_USB_GROUP \"${group}\" is not a group name")
  endif()
  set(QVX_UDEV_GROUP "${group}")
  string(REPLACE "$" "$$" escaped "${_QVX_UDEV_SLOT_SCRIPT}")
  set(QVX_UDEV_SLOT_PROGRAM "/bin/sh -c '${escaped}' qvx-slot $devnode")
  configure_file("${_QVX_UDEV_TEMPLATE}" "${output}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED GROUP)
    set(GROUP plugdev)
  endif()
  qvx_udev_rule("${OUTPUT}" "${VENDOR}" "${PRODUCT}" "${GROUP}")
endif()
