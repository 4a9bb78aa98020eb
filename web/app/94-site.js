// The way from the about tab to the product page: the host writes it out and opens it in the
// default browser; a plain browser opens the served page in a new tab.

async function openSiteExternal() {
  if (isDesktopRuntime()) {
    try {
      await invokeHost('open_site_in_browser');
    } catch (error) {
      const text = typeof error === 'string' ? error : (error && error.message) || '';
      toast(text || '无法在浏览器中打开官网。', 'bell', 'alert');
    }
    return;
  }
  // Opened blank first so a blocked tab can be told apart; the reference back to this page is
  // cut before the tab is sent to the site.
  let tab = null;
  try {
    tab = window.open('', '_blank');
  } catch (error) {
    tab = null;
  }
  if (!tab) {
    toast('浏览器拦截了新窗口，可以先看内嵌预览。', 'bell', 'alert');
    return;
  }
  tab.opener = null;
  tab.location.replace(new URL(SITE_PATH, window.location.href).href);
}
