// Numbers of the module's string resources.
#ifndef QUORVALE_STRING_IDS_H
#define QUORVALE_STRING_IDS_H

#define IDS_DESCRIPTION 1

#endif
