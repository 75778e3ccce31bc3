// The English and Swedish text tables (ids 201-233), in blocks of 16 as the
// string resources keep them. "\n" is the display's line break.
#include "config/HostFacts.h"

namespace kss {

namespace {

// Each entry holds a language, a block number and up to 16 strings. Block b holds ids (b−1)×16 to
// (b−1)×16+15, so block 13 covers 192–207, and its nine empty entries stand for 192–200 so that
// "Initializing..." lands on 201. A string's position inside its block is its id: inserting or
// dropping an entry shifts every later id in that block, and the two languages must keep the same
// ids in the same positions. Block 15 ends after ten entries, which leaves 234–239 unset. Text 231
// carries a %i placeholder in both languages.
constexpr StringTableBlock kBlocks[] = {
    {LANG_ENGLISH, 13, {
        {}, {}, {}, {}, {}, {}, {}, {}, {},   // 192-200: none
        u"Initializing...",   // 201
        u"Fault: try\nagain please",   // 202
        u"Ready.",   // 203
        u"Exiting...",   // 204
        u"Resetting...",   // 205
        u"Attaching...",   // 206
        u"Registration\nfailure",   // 207
    }},
    {LANG_ENGLISH, 14, {
        u"Network down",   // 208
        u"Server\nunreachable",   // 209
        u"Server\ndown",   // 210
        u"General error,\ncontact support",   // 211
        u"Not\nregistered",   // 212
        u"Pass Key:",   // 213
        u"Device\nlocked",   // 214
        u"The device has experienced a fatal error, please contact support.",   // 215
        u"Busy checking registration status...",   // 216
        u"Unable to contact the network, please check your network connection is working.",   // 217
        u"The web server is not responding. Please check your connection to the Internet.",   // 218
        u"The web server is refusing to allow connections. Please contact support for further information.",   // 219
        u"The web server is not responding as expected. Please check the error log and contact support.",   // 220
        u"Please register sync station on web site using the 6-character pass code on sync station display.",   // 221
        u"Pass key is invalid. Please re-register using pass key on the sync station display.",   // 222
        u"The sync station is locked to another account. Please contact support.",   // 223
    }},
    {LANG_ENGLISH, 15, {
        u"Busy checking USB device and registration...",   // 224
        u"Ready for key insertion.",   // 225
        u"Busy closing down sync stations...",   // 226
        u"Busy resetting sync stations...",   // 227
        u"Not finished,\nre-insert key.",   // 228
        u"Checking\nregistration...",   // 229
        u"Connecting...",   // 230
        u"Posted\n%i msgs...",   // 231
        u"Disconnected",   // 232
        u"Disconnected.",   // 233
        // 234-239: none
    }},
    {LANG_SWEDISH, 13, {
        {}, {}, {}, {}, {}, {}, {}, {}, {},   // 192-200: none
        u"Initierar...",   // 201
        u"Fel: försök igen, tack.",   // 202
        u"Redo.",   // 203
        u"Avslutar…",   // 204
        u"Återställer...",   // 205
        u"Kopplar\ntill USB...",   // 206
        u"Registreringsfel",   // 207
    }},
    {LANG_SWEDISH, 14, {
        u"Nätverket nere",   // 208
        u"Servern går\ninte att nå",   // 209
        u"Server\nnere",   // 210
        u"Generellt fel,\nkontakta supporten",   // 211
        u"Inte registrerad",   // 212
        u"Lösenord:",   // 213
        u"Enheten är\nlåst",   // 214
        u"Enheten har påträffat ett allvarligt fel, kontakta supporten.",   // 215
        u"Upptagen, kontrollerar registreringsstatus...",   // 216
        u"Det går inte att kontakta nätverket, kontrollera att nätverksanslutningen fungerar.",   // 217
        u"Webbservern svarar inte. Kontrollera din anslutning till Internet.",   // 218
        u"Webbservern godkänner inga anslutningar. Vänligen kontakta supporten för ytterligare information.",   // 219
        u"Webbservern svarar inte som väntat, vänligen kontrollera felloggen och kontakta supporten..",   // 220
        u"Vänligen registrera synkstationen på webbplatsen, med hjälp av lösenordet på synkstationens display.",   // 221
        u"Lösenordet är ogiltigt. Vänligen återregistrera med lösenordet från synkstationen.",   // 222
        u"Synkstationen är låst till ett annat konto. Vänligen kontakta supporten.",   // 223
    }},
    {LANG_SWEDISH, 15, {
        u"Upptagen, kontroll av USB-enhet och registrering…",   // 224
        u"Klar för nyckelinsättning.",   // 225
        u"Upptagen, stänger av synkroniseringsstationer...",   // 226
        u"Upptagen, återställer synkroniseringsstationer...",   // 227
        u"Ej färdig, sätt\nin nyckeln igen.",   // 228
        u"Kontrollera\nregistrering...",   // 229
        u"Ansluter...",   // 230
        u"Skickar\n%i paket",   // 231
        u"Osammanhängande",   // 232
        u"Osammanhängande",   // 233
        // 234-239: none
    }},
};

} // namespace

// Hands out a view of the whole table: the English blocks, then the Swedish ones, each in
// ascending block order.
std::span<const StringTableBlock> stringTableBlocks()
{
    // The array has static storage, so the span over its six blocks stays valid for the life of
    // the program, and nothing is copied.
    return kBlocks;
}

} // namespace kss
