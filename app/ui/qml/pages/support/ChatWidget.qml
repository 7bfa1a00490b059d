import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtWebEngine
import QtWebChannel
import Lunvo

// The chat surface: the hosted chat's page in a web view, at most 559 wide on white, covered
// while it loads and replaced by the error with its retry button. The page calls back through
// the named handlers (UploadInfo, onLoad, onAgentMessage) over the web channel; its
// permission requests go to the page's dialog.
Item {
    id: widget
    property var session: null
    property url hostPage
    // Asked for each permission request: (origin, feature, kind).
    property var requestPermission: null
    readonly property var webView: loader.item

    function grant(origin, feature, granted) { if (loader.item) loader.item.grantFeaturePermission(origin, feature, granted) }

    Rectangle { anchors.fill: parent; color: "white" }

    // What the page reaches: one object whose call(name, args) runs a named handler.
    QtObject {
        id: handlers
        WebChannel.id: "lunvoChat"
        function call(name, args) { return widget.session ? widget.session.call(name, args || []) : "" }
    }
    WebChannel { id: channel; registeredObjects: [handlers] }

    // A persistent profile: the chat keeps its cookies and storage between runs.
    WebEngineProfile {
        id: chatProfile
        storageName: "chat"
        offTheRecord: false
        persistentCookiesPolicy: WebEngineProfile.AllowPersistentCookies
    }

    Item {
        id: frame
        width: Math.min(parent.width, 559)
        height: parent.height
        anchors.horizontalCenter: parent.horizontalCenter

        Loader {
            id: loader
            anchors.fill: parent
            active: widget.session !== null && widget.session.state !== "error"
            sourceComponent: WebEngineView {
                id: view
                objectName: "chatWebView"
                profile: chatProfile
                webChannel: channel
                settings.javascriptEnabled: true
                settings.playbackRequiresUserGesture: false
                settings.localStorageEnabled: true
                settings.localContentCanAccessRemoteUrls: true
                settings.showScrollBars: true
                // The channel's client and the handlers' entry, in every document before its own
                // scripts run; the page loads once they are in place.
                Component.onCompleted: {
                    var channelScript = WebEngine.script()
                    channelScript.name = "qwebchannel"
                    channelScript.sourceUrl = "qrc:///qtwebchannel/qwebchannel.js"
                    channelScript.injectionPoint = WebEngineScript.DocumentCreation
                    channelScript.worldId = WebEngineScript.MainWorld
                    userScripts.insert(channelScript)
                    var entry = WebEngine.script()
                    entry.name = "lunvoChat"
                    entry.injectionPoint = WebEngineScript.DocumentCreation
                    entry.worldId = WebEngineScript.MainWorld
                    entry.sourceCode = "(function(){var ready=new Promise(function(res){new QWebChannel(qt.webChannelTransport,"
                                     + "function(ch){res(ch.objects.lunvoChat);});});window.lunvoChat={callHandler:function(name){"
                                     + "var args=Array.prototype.slice.call(arguments,1);return ready.then(function(o){"
                                     + "return new Promise(function(res){o.call(name,args,res);});});}};})();"
                    userScripts.insert(entry)
                    url = widget.session ? (widget.session.chatra ? widget.hostPage : widget.session.startUrl) : "about:blank"
                }
                onLoadingChanged: (request) => {
                    if (!widget.session) return
                    if (request.status === WebEngineView.LoadSucceededStatus) {
                        view.runJavaScript(widget.session.injection(), (report) => {
                            if (widget.session) widget.session.injected(String(report))
                        })
                    } else if (request.status === WebEngineView.LoadFailedStatus) {
                        widget.session.loadFinished(false, request.errorString)
                    }
                }
                onFeaturePermissionRequested: (origin, feature) => {
                    var kind = feature === WebEngineView.MediaVideoCapture ? "camera"
                             : feature === WebEngineView.MediaAudioCapture ? "microphone"
                             : feature === WebEngineView.MediaAudioVideoCapture ? "cameraAndMicrophone"
                             : feature === WebEngineView.Geolocation ? "location"
                             : feature === WebEngineView.DesktopVideoCapture ? "screen"
                             : feature === WebEngineView.DesktopAudioVideoCapture ? "screenAndAudio" : "other"
                    if (widget.requestPermission) widget.requestPermission(origin, feature, kind)
                    else view.grantFeaturePermission(origin, feature, false)
                }
                // No new windows: a link the chat opens in a new window is dropped.
                onNewWindowRequested: (request) => {}
            }
        }

        Rectangle {
            anchors.fill: parent
            visible: widget.session !== null && widget.session.state === "loading"
            color: "white"
            BusyIndicator { anchors.centerIn: parent; running: parent.visible }
        }

        Column {
            objectName: "chatError"
            visible: widget.session !== null && widget.session.state === "error"
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: widget.session && widget.session.errorText !== "" ? widget.session.errorText : "加载失败"
                color: Theme.error
            }
            Button {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: widget.session !== null && widget.session.canRetry
                text: "重试"
                onClicked: widget.session.retry()
            }
        }
    }
}
