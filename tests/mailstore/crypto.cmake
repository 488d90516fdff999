# OpenPGP: the keyring, PGP/MIME and the key book (mailstore/crypto).
quorvel_test(tst_pgpmime SOURCES tst_pgpmime.cpp
             LIBS quorvel_mailstore_crypto quorvel_mailstore_transport)
quorvel_test(tst_keybook SOURCES tst_keybook.cpp LIBS quorvel_mailstore_crypto)
quorvel_test(tst_profilemodes SOURCES tst_profilemodes.cpp LIBS quorvel_mailstore_crypto)
# An older profile's GnuPG home, taken over by its keyring; gpg checks the key kept.
quorvel_test(tst_olderkeys SOURCES tst_olderkeys.cpp
             LIBS quorvel_mailstore_crypto quorvel_mailstore_transport)
