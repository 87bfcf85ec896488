#pragma once

// Online state of the local user and of each contact. The values are fixed: the peer
// protocol, the state selector and the contact list icons map them one by one.
enum ONLINESTATE {
    USERONLINE = 0,
    USEROFFLINE = 1,
    USERINVISIBLE = 2,
    USERWANTTOCHAT = 3,
    USERAWAY = 4,
    USERDONT_DISTURB = 5,
    USERTRYTOCONNECT = 6 // only the local user, while connecting to the bridge
};

// State of the chat stream to one contact.
enum CONNECTIONSTATUS { OFFLINE = 0, ONLINE = 1, TRYTOCONNECT = 2, ERROR = 3 };
