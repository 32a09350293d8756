/* The description of the module in its three languages, UTF-8. The one home
   of these texts: the Windows string table and the POSIX loader both
   include this file. */
#ifndef QUORVALE_DESCRIPTIONS_H
#define QUORVALE_DESCRIPTIONS_H

#define DESCRIPTION_EN_US "KR-3170V protocol(9600bps),Quorvale or BELTRO(BX-420),Sarnoth Speed Dome"
#define DESCRIPTION_ZH_CN "KR-3170V协议(9600bps),Quorvale,BELTRO(BX-420) ,朗川"
#define DESCRIPTION_ZH_TW "KR-3170V協議(9600bps),Quorvale,BELTRO(BX-420),朗川"

#endif
