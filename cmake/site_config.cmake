# Writes the build configuration header of a program bound to a site, when
# the authority's file exists only once the build runs (the e2e demo site makes
# its own). -DIN= -DOUT= -DVORN_SITE_BASE= [-DCA_FILE=]
set(VORN_EXTRA_CA_PEM "")
if(CA_FILE)
  file(READ ${CA_FILE} VORN_EXTRA_CA_PEM)
endif()
configure_file(${IN} ${OUT} @ONLY)
# Newer than what it was made from even when its text did not change, so the
# build does not run the command again.
file(TOUCH ${OUT})
